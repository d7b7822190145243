-- MariaDB dump 10.19
SET @a = ';';
/*!50003 SET sql_mode = 'NO_BACKSLASH_ESCAPES' */;
INSERT INTO t VALUES ('a\'),(1);
DELIMITER ;;
CREATE PROCEDURE p() BEGIN SELECT 1; END ;;
DELIMITER ;
-- Dump completed
